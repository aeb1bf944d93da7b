// A base for the tests' stacks of a tunnel container whose layers above tunnels take every
// package and raw datagram and do nothing with them.
#pragma once

#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq::testing {

class QuietUpperLayers : public ContainerStack {
 public:
  ZarvyResult<OnPackageResult> on_datagram(const std::shared_ptr<TunnelContainer>&, const protocol::Datagram&,
                                           bool) override {
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_session_data(const std::shared_ptr<TunnelContainer>&,
                                               const protocol::SessionData&) override {
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>&,
                                                     const protocol::TcpSynConnection&) override {
    return OnPackageResult::Handled;
  }
  RawDataHandler* raw_data_handler() const override { return nullptr; }
};

}  // namespace vesk_wuq::testing
