// The TCP streams' connections on threads: each stream's connection is read by a thread of its
// own and written by another, both blocking on the socket, and a large batch's records are
// encrypted on the process's one record cipher pool beside the writing thread.
//
//   TcpStreamIoFactory& io = vesk_wuq::interface::tcp::thread_stream_io();   // for a stack
//   VESK_TRY(auto s, TcpStream::create(owner, io.stream_io(std::move(fd)), key, config, alarms,
//                                      local, remote));
//
// Both threads hold the stream until their half is done with; the socket closes with the
// stream.
#pragma once

#include "vesk_wuq/stream/tcp/stream.h"

namespace vesk_wuq::interface::tcp {

// The process's one; it holds nothing of a connection, so it lives for the whole process.
TcpStreamIoFactory& thread_stream_io();
// `thread_stream_io().stream_io(socket)`.
std::unique_ptr<TcpStreamIo> stream_io(vesk_base::UniqueFd socket);

// The process's record cipher pool, `RecordCipherPool::workers_for(cores)` workers on threads;
// never torn down, as connections' threads may still write while the process exits.
RecordCipherPool& shared_cipher_pool();

}  // namespace vesk_wuq::interface::tcp
