#include "vesk_wuq/interface/tcp/hand_over.h"

namespace vesk_wuq::interface_internal {

namespace {
thread_local bool t_handing_over = false;
thread_local std::function<void()>* t_next = nullptr;
}  // namespace

void run_jobs_here(const std::function<void()>& job) {
  std::function<void()> next;
  std::function<void()>* outer = t_next;
  t_next = &next;
  job();
  while (next) {
    std::function<void()> now = std::move(next);
    next = nullptr;
    now();
  }
  t_next = outer;
}

void hand_over(const std::function<void()>& done) {
  const bool was = t_handing_over;
  t_handing_over = true;
  done();
  t_handing_over = was;
}

bool pass_on(std::function<void()> job) {
  if (!t_handing_over || !t_next || *t_next) return false;
  *t_next = std::move(job);
  return true;
}

}  // namespace vesk_wuq::interface_internal
