// A last-in first-out pool of frame processors: a frame takes one, works on
// it, and gives it back with its buffer capacity intact.
#pragma once

#include <utility>
#include <vector>

namespace quorlin::cryptor {

template <class Processor>
class ProcessorPool {
 public:
  // Holds one processor for the duration of a frame; returns it on every path.
  class Lease {
   public:
    explicit Lease(ProcessorPool& pool) : pool_(pool), processor_(pool.pop()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.free_.push_back(std::move(processor_)); }
    Processor& operator*() { return processor_; }
    Processor* operator->() { return &processor_; }

   private:
    ProcessorPool& pool_;
    Processor processor_;
  };

  Lease take() { return Lease(*this); }
  size_t idle_count() const { return free_.size(); }

 private:
  Processor pop() {
    if (free_.empty()) return Processor();
    Processor processor = std::move(free_.back());
    free_.pop_back();
    return processor;
  }

  std::vector<Processor> free_;
};

}  // namespace quorlin::cryptor
