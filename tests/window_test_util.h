// What the window's tests share: waiting while the event loop runs (and, through
// tests/demo_peers.h, demo clients).
#pragma once

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <cstdint>

#include "tests/demo_peers.h"

namespace qvt::test {

// Runs the event loop until done holds or within has passed; its last answer.
template <class Predicate>
bool Until(Predicate done, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    QTest::qWait(10);
  }
  return done();
}

}  // namespace qvt::test
