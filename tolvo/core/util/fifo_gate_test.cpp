/*
 * Exercises FifoGate on a single thread, where nobody else can free a place, so a wait on a full
 * gate can end only by cancellation.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tolvo/core/util/fifo_gate.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;

TEST(FifoGate, GivesPlacesUpToItsSizeAndTakesThemBack) {
  FifoGate gate(2);
  EXPECT_TRUE(gate.enter(nullptr));
  {
    auto place = gate.acquire(nullptr);
    EXPECT_TRUE(place);
    EXPECT_EQ(gate.in_use(), 2u);
    // The move hands over the same place, so the count stays at 2: one from enter(), one now held
    // by `moved` until the block ends.
    FifoGate::Place moved = std::move(place);
    EXPECT_FALSE(place);
    EXPECT_EQ(gate.in_use(), 2u);
  }
  EXPECT_EQ(gate.in_use(), 1u);
  gate.leave();
  EXPECT_EQ(gate.in_use(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(FifoGate, ACancelledCallerGetsNoPlaceEvenWhenOneIsFree) {
  FifoGate gate(1);
  EXPECT_FALSE(gate.enter([] { return true; }));
  EXPECT_FALSE(gate.acquire([] { return true; }));
  EXPECT_EQ(gate.in_use(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(FifoGate, AFullGateWithACancelledWaiterReturnsWithoutAPlace) {
  FifoGate gate(1, 1ms);
  auto held = gate.acquire(nullptr);
  int polls = 0;
  // The first poll comes before the caller joins the line and answers false; later ones follow
  // waits of 1 ms, and the third cancels.
  EXPECT_FALSE(gate.enter([&] { return ++polls >= 3; }));  // cancelled while in line
  EXPECT_GE(polls, 3);
  EXPECT_EQ(gate.in_use(), 1u);
  EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
}  // namespace tolvo::core
