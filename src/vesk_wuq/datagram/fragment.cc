/*
 * Estimates how large a package gets once encoded, and rebuilds datagrams from fragments. Both
 * size functions use one count of the field bytes, so the decision to split and the piece size
 * agree. On the receiving side, add files a fragment in its set and hands back the datagram when
 * the set is full, while expired_clear removes sets that ran out of time. total_ has to match the
 * sum of the sets' bytes, since the cap is checked against it.
 */
#include "vesk_wuq/datagram/fragment.h"

#include "vesk_base/base/log.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::datagram::fragment";

size_t fields_size(const protocol::Datagram& p) {
  return 4 + (p.dest_zone ? 4 : 0) + (p.hop_limit ? 1 : 0) + (p.sequence ? 4 : 0) +
         (p.piece ? 2 : 0) + (p.send_time ? 8 : 0) + (p.create_time ? 8 : 0) +
         (p.author_id ? 33 : 0) + (p.author ? 568 : 0);
}
}  // namespace

size_t estimated_size(const protocol::Datagram& p, bool plaintext) {
  const size_t n = p.data.size();
  const size_t v = fields_size(p);
  if (plaintext) return n + v + 4;
  // Rounds down to a multiple of 16: 1447 data bytes with 4 of fields give 1471, hence 1456, and
  // fit in 1464; one more byte gives 1472 and does not.
  return (n + v + 20) / 16 * 16;
}

size_t fragment_payload_size(const protocol::Datagram& p, bool plaintext) {
  size_t v = fields_size(p);
  // The constants already leave room for the 2 bytes of fragment information, so they must not be
  // subtracted twice. A plaintext piece of 1450 bytes with a sequence then estimates at 1450 + 10
  // + 4 = 1464.
  if (p.piece) v -= 2;
  return (plaintext ? 1458 : 1434) - v;
}

DatagramFragments::DatagramFragments(std::string_view who, uint64_t max_bytes, uint64_t expire_us)
    : who_(who), max_bytes_(max_bytes), expire_us_(expire_us) {}

void DatagramFragments::drop_set(std::map<std::string, Set>::iterator it) {
  total_ -= std::min(total_, it->second.bytes);
  sets_.erase(it);
}

std::optional<protocol::Datagram> DatagramFragments::add(const vesk_base::DeviceId& remote,
                                                         const protocol::Datagram& fragment,
                                                         uint64_t now) {
  if (!fragment.piece || !fragment.sequence) return std::nullopt;
  const auto [index, count] = *fragment.piece;
  std::string key = fmt::format("{}:{}:{}", remote.to_string(), fragment.from_vport,
                                fragment.sequence->value);
  auto it = sets_.find(key);
  // A fragment outside its own count, or disagreeing with its set on the count, cannot be
  // placed: the set could never be assembled right, so it goes.
  if (index >= count || (it != sets_.end() && it->second.count != count)) {
    VESK_LOG_WARN(kTarget, "{} drop fragment set {} for fragment {}/{}", who_, key, index, count);
    if (it != sets_.end()) drop_set(it);
    return std::nullopt;
  }
  // A duplicate has to leave before the accounting below: emplace would keep the first copy, yet
  // the bytes would be counted again.
  if (it != sets_.end() && it->second.fragments.count(index)) return std::nullopt;
  const uint64_t len = fragment.data.size();
  // The cap covers all sets of this store together. A refused fragment leaves its set in place, so
  // a later copy can still complete it before expiry.
  if (total_ + len > max_bytes_) {
    VESK_LOG_ERROR(kTarget,
                   "fragment from={} from_vport={} to_vport={} sequence={} frage_data_size={} too "
                   "many fragment, drop",
                   remote.to_string(), fragment.from_vport, fragment.to_vport,
                   fragment.sequence->value, total_);
    return std::nullopt;
  }
  total_ += len;
  if (it == sets_.end()) {
    // The first fragment fixes the expiry; later ones do not extend it.
    it = sets_.emplace(std::move(key), Set{{}, now + expire_us_, count, 0}).first;
  }
  it->second.fragments.emplace(index, fragment);
  it->second.bytes += len;
  // Indexes are distinct and below the count, so `count` of them is every one.
  if (it->second.fragments.size() < count) return std::nullopt;
  // The map is ordered by index, so this is fragment 0, whose fields stand for the whole datagram.
  protocol::Datagram whole = it->second.fragments.begin()->second;
  whole.data.clear();
  whole.data.reserve(it->second.bytes);
  for (const auto& [i, f] : it->second.fragments) whole.data.insert(whole.data.end(), f.data.begin(), f.data.end());
  whole.piece.reset();
  drop_set(it);
  return whole;
}

uint64_t DatagramFragments::expired_clear(uint64_t now) {
  uint64_t cleared = 0;
  for (auto it = sets_.begin(); it != sets_.end();) {
    if (it->second.expire < now) {
      cleared += it->second.bytes;
      it = sets_.erase(it);
    } else {
      ++it;
    }
  }
  // Sets holding just empty fragments may have been erased too, but they free no bytes, so total_
  // stands.
  if (cleared == 0) return 0;
  if (total_ < cleared) {
    VESK_LOG_ERROR(kTarget, "size wrong. frag_data_size={} clear_size={}", total_, cleared);
    total_ = 0;
  } else {
    VESK_LOG_INFO(kTarget, "expired clear frag_data_size={} clear_size={}", total_, cleared);
    total_ -= cleared;
  }
  return cleared;
}

}  // namespace vesk_wuq
