#pragma once

#include <initializer_list>

namespace hitloom::web {

// A queue of signal numbers that wakes one waiting thread. Values may be put from a signal
// handler (the write is async-signal-safe) or from any thread. Only the first value matters to
// the waiter; later ones are dropped.
class SignalChannel {
 public:
  SignalChannel();
  ~SignalChannel();
  SignalChannel(const SignalChannel&) = delete;
  SignalChannel& operator=(const SignalChannel&) = delete;

  void Put(int signal);

  // Blocks until a value is there and returns it.
  int Wait();

  // Routes the given signals of the process into this channel (replacing their previous
  // handlers). One channel at a time receives the process's signals.
  void Route(std::initializer_list<int> signals);

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

}  // namespace hitloom::web
