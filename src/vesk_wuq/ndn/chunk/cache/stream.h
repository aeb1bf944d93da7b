// The piece store of one chunk (ChunkStreamCache) and the two codings over it: the encoder an
// upload session takes pieces from (SyncStreamEncoder) and the decoder a download session
// feeds received pieces into (StreamDecoder).
//
//   ChunkStreamCache cache = ChunkStreamCache::create(chunk);
//   VESK_TRY(cache.load(false, std::move(raw)));               // its raw memory, nothing present
//   VESK_TRY(auto decoder, StreamDecoder::create(desc, cache));
//   VESK_TRY(PushIndexResult r, decoder->push_piece_data(piece));   // r.finished: window whole
//   auto missing = decoder->require_index();                    // what to report lost
//
//   VESK_TRY(auto encoder, cache.create_encoder(desc));
//   VESK_TRY(size_t n, encoder->next_piece(session_id, packet));    // 0: nothing to send now
//
// A cache made with a hash post hands the hashing of the pieces stored to it in runs of 256 KiB
// and more, so the thread that receives pieces does not hash them; stored_id waits for a run
// under way and hashes what is left itself, stored_id_async does so on the lane.
//
// Every description is checked when a coder is made (a filled Stream of |step| 1416 inside the
// chunk) and every received piece when it is pushed, so a remote device can neither make a
// coder step outside the chunk nor have a short or misplaced piece stored. Piece bytes are
// copied outside the cache's lock; waiters are woken after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "vesk_wuq/ndn/channel/protocol/v0.h"
#include "vesk_wuq/ndn/chunk/cache/encode.h"
#include "vesk_wuq/ndn/chunk/raw_cache.h"

namespace vesk_wuq::ndn {

// Runs a job later, on a thread of the caller's choosing.
using Post = std::function<void(std::function<void()>)>;

// Where an upload session takes the pieces it sends.
class ChunkEncoder {
 public:
  virtual ~ChunkEncoder() = default;
  // Another handle on the same encoder: clones share one pending queue.
  virtual std::unique_ptr<ChunkEncoder> clone_as_encoder() const = 0;
  virtual const ChunkId& chunk() const = 0;
  virtual const ChunkCodecDesc& desc() const = 0;
  // Writes one whole PieceData (header and data) at the front of `buf`; the bytes written, or 0
  // when nothing can be sent now (nothing pending, or the next piece not present yet).
  virtual ZarvyResult<size_t> next_piece(TempSeq session_id, MutByteSpan buf) = 0;
  // Makes the whole window pending again; whether anything changed.
  virtual bool reset() = 0;
  // Re-queues lost ranges and the window past `max_index`; whether a range met a pending one.
  virtual bool merge(std::optional<uint32_t> max_index, const std::vector<IndexRange>& lost) = 0;
  // From now on, each time next_piece gave 0 because the next piece was not present yet, `ready`
  // runs once that piece arrives, outside every lock of the encoder and of its cache, so a filler
  // need not poll while the chunk is still loading. An encoder without such news never calls it.
  virtual void set_on_ready(std::function<void()> ready) { (void)ready; }
};

// The pieces a decoder takes under one hold of its cache's lock: a run longer than this is
// taken in parts.
constexpr size_t kMaxPieceRun = 64;

// What a run of pieces came to: the pieces valid (present before or stored now), those stored
// now, whether the window is whole, and the pieces refused with the first one's reason.
struct PushRunResult {
  uint32_t valid = 0;
  uint32_t stored = 0;  // of the valid ones, those not present before
  bool finished = false;
  uint32_t dropped = 0;
  std::optional<ZarvyError> first_error;

  void add(ZarvyResult<PushIndexResult> r) {
    if (!r) {
      if (dropped++ == 0) first_error = std::move(r).error();
      return;
    }
    valid += r->valid ? 1 : 0;
    stored += r->valid && !r->exists ? 1 : 0;
    finished = finished || r->finished;
  }
};

// Where a download session stores the pieces it receives.
class ChunkDecoder {
 public:
  virtual ~ChunkDecoder() = default;
  virtual std::unique_ptr<ChunkDecoder> clone_as_decoder() const = 0;
  virtual const ChunkId& chunk() const = 0;
  virtual const ChunkCodecDesc& desc() const = 0;
  // Nothing when no piece of the window is missing.
  virtual std::optional<RequiredIndex> require_index() const = 0;
  // Stores a piece. A piece outside the window is not valid (and not an error); a piece that
  // is not a Range of 1416, or whose data is not exactly its length, fails InvalidParam.
  virtual ZarvyResult<PushIndexResult> push_piece_data(const PieceDataView& piece) = 0;
  // The pieces one receive handed over, each taken as push_piece_data takes it.
  virtual PushRunResult push_piece_run(std::span<const PieceDataView> pieces) {
    PushRunResult run;
    for (const PieceDataView& piece : pieces) run.add(push_piece_data(piece));
    return run;
  }
};

// The pieces of one chunk: its raw memory, the indexes present, the bytes counted as received
// and the tasks waiting for single pieces. A shared handle: copies share one record, which
// lives as long as its last handle.
class ChunkStreamCache {
 public:
  using WaitId = uint64_t;
  struct Impl;

  // Without `hash_on`, decoders hash the pieces present on their own thread as they store them.
  static ChunkStreamCache create(const ChunkId& chunk, Post hash_on = nullptr);

  const ChunkId& chunk() const;
  uint32_t piece_count() const;

  // Takes the chunk's raw memory, once (a second load fails ErrorState "loaded"). When `loaded`
  // the whole chunk is present and every waiter is woken.
  ZarvyResult<void> load(bool loaded, std::unique_ptr<RawCache> raw) const;
  // Marks the pieces of `range` (clamped to the chunk) present as a load copies them into the
  // raw memory, and wakes their waiters; ErrorState "not loaded" before the memory is taken.
  // The bytes counted through decoders are left alone.
  ZarvyResult<void> mark_loaded(IndexRange range) const;
  // Whether piece `index` is present; OutOfLimit past the chunk.
  ZarvyResult<bool> exists(uint32_t index) const;
  bool is_complete() const;
  // The bytes stored through decoders.
  uint64_t len() const;
  // Forgets every piece present and the bytes counted, so that the chunk is fetched again: its
  // assembled bytes turned out not to be the chunk its id names. Waiters stay registered.
  void clear() const;
  // The id of the bytes present, hashed in piece order. Decoders hash pieces as they arrive in
  // order (and a run that arrived early once the gap before it closes), so once the chunk is
  // whole this mostly finishes the hash. NotFound while a piece is absent.
  ZarvyResult<ChunkId> stored_id() const;
  // stored_id, given to `done` from the chunk's hash lane after the runs posted there before it,
  // so that the thread that stored the last piece, the one receiving every chunk of its
  // connection, neither waits for a run under way nor hashes what is left. Without a hash post,
  // or where the lane drops the job, it runs on the thread that asks or that drops it.
  void stored_id_async(std::function<void(ZarvyResult<ChunkId>)> done) const;
  // Hashes on over the pieces present in order, unless another thread is at it now.
  void hash_ahead() const;
  // The bytes the id is hashed over so far, all of them present.
  uint64_t hashed_len() const;
  std::optional<RequiredIndex> require_index(const ChunkCodecDesc& desc) const;
  // Reads present bytes of a Range piece from `offset_in_piece` on: the count read; 0 for an
  // index past the chunk; NotFound "not exists" while the piece is absent.
  ZarvyResult<size_t> sync_try_read(const PieceDesc& desc, uint32_t offset_in_piece,
                                    MutByteSpan buf) const;

  // Runs `wake` once piece `index` is present, from the thread that makes it so and after the
  // cache's lock is released. Gives nothing when the piece is already present (and `wake` is
  // not kept), else an id for cancel_wait. OutOfLimit past the chunk.
  ZarvyResult<std::optional<WaitId>> on_exists(uint32_t index, std::function<void()> wake) const;
  // Forgets a waiter that has not run yet.
  void cancel_wait(uint32_t index, WaitId id) const;

  // An encoder over this cache for `desc`, checked as validate_stream_desc does.
  ZarvyResult<std::unique_ptr<ChunkEncoder>> create_encoder(const ChunkCodecDesc& desc) const;

  // "ChunkStreamCache{chunk:" id "}"
  std::string to_string() const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  explicit ChunkStreamCache(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The decoder of one download session: a window of the stream cache.
class StreamDecoder final : public ChunkDecoder {
 public:
  // `desc` must pass validate_stream_desc for the cache's chunk (InvalidParam otherwise).
  static ZarvyResult<std::unique_ptr<StreamDecoder>> create(const ChunkCodecDesc& desc,
                                                            const ChunkStreamCache& cache);

  std::unique_ptr<ChunkDecoder> clone_as_decoder() const override;
  const ChunkId& chunk() const override;
  const ChunkCodecDesc& desc() const override { return desc_; }
  std::optional<RequiredIndex> require_index() const override;
  ZarvyResult<PushIndexResult> push_piece_data(const PieceDataView& piece) override;
  PushRunResult push_piece_run(std::span<const PieceDataView> pieces) override;

  // "StreamDecoder{chunk:" id "}"
  std::string to_string() const;

  StreamDecoder(ChunkCodecDesc desc, ChunkStreamCache cache)
      : desc_(std::move(desc)), cache_(std::move(cache)) {}

 private:
  template <class Outcome>
  void push_pieces(std::span<const PieceDataView> pieces, Outcome&& outcome);

  ChunkCodecDesc desc_;
  ChunkStreamCache cache_;
};

}  // namespace vesk_wuq::ndn
