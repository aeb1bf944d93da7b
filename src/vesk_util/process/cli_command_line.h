// The process-control protocol's view of a CLI11 command line: an option counts as given when
// the program declared it ("--stop") and it occurred.
#pragma once

#include <CLI/CLI.hpp>

#include "vesk_util/process/cmd_exec.h"

namespace vesk_util {

class CliCommandLine final : public ParsedCommandLine {
 public:
  explicit CliCommandLine(const CLI::App& app) : app_(app) {}
  bool has(std::string_view name) const override {
    const CLI::Option* o = app_.get_option_no_throw("--" + std::string(name));
    return o != nullptr && o->count() > 0;
  }
  std::optional<std::string> value(std::string_view name) const override {
    const CLI::Option* o = app_.get_option_no_throw("--" + std::string(name));
    if (o == nullptr || o->count() == 0 || o->results().empty()) return std::nullopt;
    return o->results().front();
  }

 private:
  const CLI::App& app_;
};

}  // namespace vesk_util
