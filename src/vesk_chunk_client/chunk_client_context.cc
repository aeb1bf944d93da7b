/*
 * Builds the end point text for each kind of chunk source and reads such texts back as URLs and
 * ports. The TCP kinds use the short form without slashes, which is rewritten with "://" before it
 * is parsed.
 */
#include "vesk_chunk_client/chunk_client_context.h"

#include <string>

namespace vesk_chunk_client {

ChunkSourceContext ChunkSourceContext::source_http_local(const DeviceId& device_id, uint16_t port) {
  std::string end_point = "http:127.0.0.1:" + std::to_string(port);
  // The null stream is what makes the client open a TCP connection.
  return ChunkSourceContext(device_id, std::move(end_point), port, nullptr);
}

ChunkSourceContext ChunkSourceContext::new_http(const DeviceId& device_id, std::string_view host, uint16_t port) {
  std::string end_point = "http:" + std::string(host) + ":" + std::to_string(port);
  return ChunkSourceContext(device_id, std::move(end_point), port, nullptr);
}

ChunkSourceContext ChunkSourceContext::source_http_wuq_remote(const DeviceId& device_id,
                                                              std::shared_ptr<vesk_async_h1::AsyncStream> stream,
                                                              std::string_view central_host) {
  std::string end_point = "http://" + std::string(central_host) + "/chunk_manager";
  // Must come before the return, which moves the text away.
  const uint16_t vport = get_vport(end_point);
  return ChunkSourceContext(device_id, std::move(end_point), vport, std::move(stream));
}

ZarvyResult<vesk_async_h1::Url> parse_address(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string scheme(text.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Text before the colon that is no known scheme, as in "localhost:80", leaves the address
    // unchanged.
    if (vesk_async_h1::Url::default_port(scheme).has_value()) {
      // A special scheme's authority follows any run of slashes or backslashes, none included.
      std::string_view rest = text.substr(colon + 1);
      size_t skip = 0;
      while (skip < rest.size() && (rest[skip] == '/' || rest[skip] == '\\')) ++skip;
      return vesk_async_h1::Url::parse(scheme + "://" + std::string(rest.substr(skip)));
    }
  }
  return vesk_async_h1::Url::parse(text);
}

uint16_t get_vport(std::string_view url) {
  auto parsed = parse_address(url);
  if (!parsed) return 80;
  return parsed->port_or_known_default().value_or(80);
}

}  // namespace vesk_chunk_client
