// The TCP streams' connections on the runtime's workers: each stream's connection is adopted,
// non-blocking, onto one worker, where a reading task and a writing task serve it; a large
// batch's records are encrypted on the process's one record cipher pool beside the writer.
//
//   TcpStreamIoFactory& io = vesk_wuq::interface::tcp::worker_stream_io();   // for a stack
//   VESK_TRY(auto s, TcpStream::create(owner, io.stream_io(std::move(fd)), key, config, alarms,
//                                      local, remote));
//
// Both tasks hold the stream until their half is done with; the socket closes with the
// stream, once neither task uses it.
#pragma once

#include "vesk_wuq/stream/tcp/stream.h"

namespace vesk_wuq::interface::tcp {

// The process's one; it holds nothing of a connection, so it lives for the whole process.
TcpStreamIoFactory& worker_stream_io();
// `worker_stream_io().stream_io(socket)`.
std::unique_ptr<TcpStreamIo> stream_io(vesk_base::UniqueFd socket);

// The process's record cipher pool, `RecordCipherPool::workers_for(cores)` workers on threads;
// never torn down, as connections' writers may still encrypt while the process exits.
RecordCipherPool& shared_cipher_pool();

}  // namespace vesk_wuq::interface::tcp
