// The one place the transport makes its sockets: in the network namespace of one stack, whichever
// thread asks. A stack takes the namespace of the thread that opens it (tests open stacks of one
// process in namespaces of their own, while the runtime's workers stay in the namespace of the
// thread that first started the runtime), and every socket it opens later, on a worker or a
// thread of its own, is made here in that namespace. scripts/check_layers.py holds the
// transport's other files to it.
//
//   auto ns = SocketNamespace::of_this_thread();          // at the stack's open
//   VESK_TRY(vesk_base::UniqueFd fd, ns.socket(AF_INET, SOCK_DGRAM));
#pragma once

#include <cstdint>
#include <memory>

#include "vesk_base/base/error.h"
#include "vesk_base/base/unique_fd.h"

namespace vesk_wuq::interface {

class SocketNamespace {
 public:
  // The calling thread's.
  static SocketNamespace of_this_thread();
  // A socket of `family` and `type` (close-on-exec added) made there: where the caller is in
  // another namespace, it enters this one for the socket call alone.
  vesk_base::ZarvyResult<vesk_base::UniqueFd> socket(int family, int type) const;
  // A non-blocking TCP socket made there.
  vesk_base::ZarvyResult<vesk_base::UniqueFd> tcp_socket(bool v6) const;

 private:
  std::shared_ptr<const vesk_base::UniqueFd> fd_;  // null where /proc cannot tell
  uint64_t id_ = 0;
};

}  // namespace vesk_wuq::interface
