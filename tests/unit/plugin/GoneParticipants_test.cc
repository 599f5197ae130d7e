// When a participant that answers OBJECT_NOT_EXIST counts as gone: not
// before the grace has passed since its first such answer; at once without
// a grace; and an answer of another kind starts the wait afresh.
#include "plugin/GoneParticipants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(GoneParticipants, GoneOnlyAfterTheGraceAndAnotherAnswerStartsAfresh) {
  ZV_OTS_Vesk_GoneParticipants none(0ms);
  EXPECT_TRUE(none.gone_for_good("k", "p"));

  ZV_OTS_Vesk_GoneParticipants long_wait(1h);
  EXPECT_FALSE(long_wait.gone_for_good("k", "p"));
  EXPECT_FALSE(long_wait.gone_for_good("k", "p"));
  // Each participant of each record waits on its own.
  EXPECT_FALSE(long_wait.gone_for_good("k", "q"));
  long_wait.reached("k", "p");
  EXPECT_FALSE(long_wait.gone_for_good("k", "p"));

  ZV_OTS_Vesk_GoneParticipants short_wait(20ms);
  EXPECT_FALSE(short_wait.gone_for_good("k", "p"));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(short_wait.gone_for_good("k", "p"));
  // Counted once: its entry went with that answer.
  EXPECT_FALSE(short_wait.gone_for_good("k", "p"));
}

}  // namespace
