// The one place every time limit comes from: Timeout in seconds becomes
// each kind of wait's deadline without overflowing, and a deadline that has
// passed leaves no time to look.
#include <gtest/gtest.h>

#include <climits>

#include "platform/base/WaitBound.h"

namespace {

using platform::Deadline;
using platform::WaitPolicy;

TEST(WaitPolicy, TimeoutInSecondsSaturatesInsteadOfOverflowing) {
  struct Case {
    long long seconds;
    long long limitMs;
    int stepMs;
  };
  const Case cases[] = {
      {0, 0, 0},
      {-5, 0, 0},
      {1, 1000, 1000},
      {3000000, 3000000000LL, INT_MAX},  // 35 days: past a signed 32-bit count of milliseconds
      {INT_MAX, INT_MAX * 1000LL, INT_MAX},
      {LLONG_MAX, LLONG_MAX, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const WaitPolicy waits = WaitPolicy::FromSeconds(c.seconds);
    EXPECT_EQ(waits.Bounded(), c.limitMs > 0);
    EXPECT_EQ(waits.LimitMs(), c.limitMs);
    EXPECT_EQ(waits.ConnectLimitMs(), c.limitMs);
    EXPECT_EQ(waits.StepMs(), c.stepMs);
    for (const Deadline& d : {waits.Connect(), waits.Reply(), waits.Send(), waits.DataStep(), waits.Handshake(),
                              waits.CloseAlert()}) {
      EXPECT_EQ(d.Bounded(), c.limitMs > 0);
      EXPECT_FALSE(d.Passed());
      if (c.limitMs > 0) {
        // Far off, never negative: a wrapped sum would give a past moment.
        EXPECT_GT(d.LeftMs(), c.limitMs > INT_MAX ? INT_MAX - 1000 : c.limitMs - 1000);
      } else {
        EXPECT_EQ(d.LeftMs(), -1);
      }
    }
  }
}

TEST(WaitPolicy, OneShotLimitsKeepConnectingApart) {
  const WaitPolicy waits = WaitPolicy::Limits(20000, 60000);
  EXPECT_EQ(waits.ConnectLimitMs(), 20000);
  EXPECT_EQ(waits.LimitMs(), 60000);
  EXPECT_LE(waits.Connect().LeftMs(), 20000);
  EXPECT_GT(waits.Reply().LeftMs(), 20000);
}

TEST(WaitPolicy, APassedDeadlineLeavesNothingToWait) {
  const Deadline gone = Deadline::Expired();
  EXPECT_TRUE(gone.Passed());
  EXPECT_EQ(gone.LeftMs(), 0);
  // Cut to what is left, whatever the limit of each wait.
  EXPECT_EQ(platform::NextWait(5000, gone), 0);
  EXPECT_EQ(platform::NextWait(0, Deadline()), -1);
  EXPECT_EQ(platform::NextWait(5000, Deadline()), 5000);
  EXPECT_LE(platform::NextWait(0, Deadline::In(300)), 300);
  // The sooner of two, a missing one never chosen.
  EXPECT_EQ(Deadline().Sooner(gone).LeftMs(), 0);
  EXPECT_EQ(gone.Sooner(Deadline()).LeftMs(), 0);
  EXPECT_EQ(Deadline::In(100000).Sooner(gone).LeftMs(), 0);
}

}  // namespace
