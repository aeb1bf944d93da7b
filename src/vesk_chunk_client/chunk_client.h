// The two chunk commands a named-data client sends: "get_chunk" to a source (its answer's body,
// the chunk's bytes, left on the connection for the caller to read and check) and "set_chunk" to
// the local chunk manager (its answer read whole and decoded).
//
//   ChunkClient client;
//   VESK_CO_TRY(Response res, co_await client.get_resp_from_source(std::move(ctx), get_req));
//   VESK_CO_TRY(Bytes bytes, co_await res.body.read_all(chunk_id.len()));
//   VESK_CO_TRY(ChunkSetResp done, co_await client.set(ChunkSourceContext::source_http_local(me), set_req));
//
// A context without a stream makes a TCP connection per request to the address it names (an IP
// address literal: host names are not looked up), closed when the answer is dropped.
#pragma once

#include <chrono>
#include <string>

#include "vesk_chunk/chunk_get_req.h"
#include "vesk_chunk/chunk_set_req.h"
#include "vesk_chunk/chunk_set_resp.h"
#include "vesk_chunk_client/chunk_request.h"

namespace vesk_chunk_client {

using vesk_chunk::ChunkGetReq;
using vesk_chunk::ChunkSetReq;
using vesk_chunk::ChunkSetResp;

struct ChunkClientOptions {
  // Writing a request and reading its answer's head.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
  // Reading a whole answer body ("set_chunk").
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(600);
};

class ChunkClient {
 public:
  // The most bytes of a "set_chunk" answer read: its record is 65 bytes.
  static constexpr uint64_t kMaxSetAnswer = 64 * 1024;

  explicit ChunkClient(ChunkClientOptions options = {}) : options_(options) {}

  // "get_chunk": the answer with its body unread.
  Task<ZarvyResult<Response>> get_resp_from_source(ChunkSourceContext ctx, const ChunkGetReq& req) const {
    return request_non_block("get_chunk", std::move(ctx), req);
  }
  // "set_chunk": the answer read whole (within the body time limit) and decoded.
  Task<ZarvyResult<ChunkSetResp>> set(ChunkSourceContext ctx, const ChunkSetReq& req) const;

  // Sends one command with `req` as its body and gives the answer, its body unread.
  template <class T>
  Task<ZarvyResult<Response>> request_non_block(std::string cmd, ChunkSourceContext ctx, const T& req) const {
    auto built = create_post_request(ctx.get_end_point(), cmd, req);
    return send(std::move(built), std::move(ctx));
  }
  // Sends one command and gives the answer's whole body.
  template <class T>
  Task<ZarvyResult<vesk_base::Bytes>> request(std::string cmd, ChunkSourceContext ctx, const T& req) const {
    auto built = create_post_request(ctx.get_end_point(), cmd, req);
    return read_whole(send(std::move(built), std::move(ctx)));
  }

 private:
  Task<ZarvyResult<Response>> send(ZarvyResult<Request> built, ChunkSourceContext ctx) const;
  Task<ZarvyResult<vesk_base::Bytes>> read_whole(Task<ZarvyResult<Response>> answer) const;

  ChunkClientOptions options_;
};

}  // namespace vesk_chunk_client
