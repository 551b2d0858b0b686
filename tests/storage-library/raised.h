// Catching what the library raises, for tests that check its code and message.
#pragma once

#include <gtest/gtest.h>

#include "storage-library/errors.h"

namespace stgtest {

// Runs `body` and returns the EVNStgException it raised (fails the test if none).
template <class Body>
EVNStgException Raised(Body body) {
  try {
    body();
  } catch (const EVNStgException& e) {
    return e;
  }
  ADD_FAILURE() << "no EVNStgException was raised";
  return EVNStgException("", 0);
}

}  // namespace stgtest
