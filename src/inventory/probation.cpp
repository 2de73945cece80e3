#include "probation.h"

#include <algorithm>
#include <iterator>
#include <utility>

probation_set::probation_set(probation_settings settings) : settings_(settings) {
  index_.reserve(std::min<size_t>(settings_.max_devices, 1 << 16));
}

void probation_set::drop_first() {
  const waiting& w = order_.front();
  index_.erase(w.device);
  key_bytes_ -= w.device.size();
  order_.pop_front();
}

probation_set::verdict probation_set::report(std::string_view device, millis t, bool in_flood,
                                             released_device* released) {
  latest_ = std::max(latest_, t);
  t = latest_;
  if (auto it = index_.find(device); it != index_.end()) {
    waiting& w = *it->second;
    ++w.reports;
    if (t - w.first_seen < settings_.comes_back_after) return verdict::held;
    if (released) *released = released_device{w.first_seen, w.reports};
    key_bytes_ -= w.device.size();
    const order::iterator at = it->second;
    index_.erase(it);
    order_.erase(at);
    ++released_total_;
    return verdict::released;
  }
  if (!in_flood) return verdict::not_held;
  ++held_total_;
  // Room is made by dropping those that came first: in a flood they are
  // the flood's, and a real device among them is stored when it comes
  // again after the flood.
  while (!order_.empty() && (order_.size() >= settings_.max_devices ||
                             key_bytes_ + device.size() > settings_.max_key_bytes)) {
    drop_first();
    ++pushed_out_total_;
  }
  if (settings_.max_devices == 0 || device.size() > settings_.max_key_bytes) {
    ++pushed_out_total_;
    return verdict::held;
  }
  order_.push_back(waiting{std::string(device), t, 1});
  const order::iterator at = std::prev(order_.end());
  index_.emplace(std::string_view(at->device), at);
  key_bytes_ += device.size();
  return verdict::held;
}

void probation_set::expire(millis t) {
  // In the order they came, so the first that may stay ends the walk
  // (report takes a time that went back as the latest, so the order of
  // coming is the order of first_seen).
  while (!order_.empty() && t - order_.front().first_seen >= settings_.keep_for) {
    drop_first();
    ++expired_total_;
  }
}

void device_limit::set_count(uint64_t devices) {
  count_ = devices;
  check_room();
}

void device_limit::removed(uint64_t devices) {
  count_ -= std::min(count_, devices);
  check_room();
}

void device_limit::check_room() {
  if (!said_full_ || count_ >= limit_) return;
  lines_.push_back("inventory below its limit again: " + std::to_string(count_) + " devices of " +
                   std::to_string(limit_) + "; " + std::to_string(refused_while_full_) +
                   " new devices were not stored while it was full");
  said_full_ = false;
  refused_while_full_ = 0;
}

bool device_limit::admit() {
  if (count_ < limit_) {
    ++count_;
    return true;
  }
  ++refused_;
  ++refused_while_full_;
  if (!said_full_) {
    said_full_ = true;
    lines_.push_back("inventory full: " + std::to_string(count_) + " devices, its limit of " +
                     std::to_string(limit_) +
                     "; new devices are counted and not stored until retention makes room "
                     "(their reports are in the JSON Lines)");
  }
  return false;
}
