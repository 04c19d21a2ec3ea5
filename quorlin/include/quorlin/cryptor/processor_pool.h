// A last-in first-out pool of frame processors: a frame takes one, works on
// it, and gives it back with its buffer capacity intact. Processors are held
// by pointer, so that taking and returning one moves no buffers.
#pragma once

#include <memory>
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
    Processor& operator*() { return *processor_; }
    Processor* operator->() { return processor_.get(); }

   private:
    ProcessorPool& pool_;
    std::unique_ptr<Processor> processor_;
  };

  Lease take() { return Lease(*this); }
  size_t idle_count() const { return free_.size(); }

 private:
  std::unique_ptr<Processor> pop() {
    if (free_.empty()) return std::make_unique<Processor>();
    std::unique_ptr<Processor> processor = std::move(free_.back());
    free_.pop_back();
    return processor;
  }

  std::vector<std::unique_ptr<Processor>> free_;
};

}  // namespace quorlin::cryptor
