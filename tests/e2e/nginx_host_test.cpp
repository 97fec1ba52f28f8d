/*
 * Starts a local web host over a temporary folder and checks that its base address is on
 * 127.0.0.1.
 */
#include "support/nginx_host.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

TEST(NginxHost, StartsAndStops) {
  test::TempDir dir;
  dir.Write("files/a.txt", "hello");
  test::NginxHost host(dir.path());
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_EQ(host.base().rfind("http://127.0.0.1:", 0), 0u);
}

}  // namespace
