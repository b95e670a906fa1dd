// The progress line's share of the input read and the time left.
#include "importer/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace hitloom::importer {
namespace {

TEST(Progress, TheShareReadIsTheFilesOffsetsOverTheirSizes) {
  char name[] = "/tmp/hitloom-progress-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  const std::string bytes(1000, 'x');
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ASSERT_EQ(lseek(fd, 200, SEEK_SET), 200);  // read from where the input stands
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);

  Progress progress;
  EXPECT_LT(progress.ShareRead(), 0);
  progress.MeasureInput({{fd, name}});
  EXPECT_EQ(progress.ShareRead(), 0);
  char buffer[400];
  ASSERT_EQ(read(fd, buffer, sizeof buffer), 400);
  EXPECT_DOUBLE_EQ(progress.ShareRead(), 0.5);
  ASSERT_EQ(read(fd, buffer, sizeof buffer), 400);
  EXPECT_DOUBLE_EQ(progress.ShareRead(), 1.0);
  // A pipe has no size: the share is not known, whatever else is measured.
  progress.MeasureInput({{fd, name}, {pipes[0], "pipe"}});
  EXPECT_LT(progress.ShareRead(), 0);
  for (int f : {fd, pipes[0], pipes[1]}) close(f);
}

TEST(Progress, TheReadingLineShowsTheShareAndTheTimeLeftWhenKnown) {
  EXPECT_EQ(ReadingText(4096, 2.0, -1), " - reading: 4,096 lines, 2,048 lines/s");
  EXPECT_EQ(ReadingText(1000000, 10.0, 0.25),
            " - reading: 1,000,000 lines, 100,000 lines/s, 25%, 0:30 left");
  EXPECT_EQ(ReadingText(1000000, 90.0, 0.5),
            " - reading: 1,000,000 lines, 11,111 lines/s, 50%, 1:30 left");
  EXPECT_EQ(ReadingText(10, 1.0, 1.0), " - reading: 10 lines, 10 lines/s, 100%, 0:00 left");
}

}  // namespace
}  // namespace hitloom::importer
