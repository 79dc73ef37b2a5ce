// Several builders read metadata side by side through one camera manager, each with its own
// ExifTool.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tolvo/core/camera/camera_database.h"
#include "tolvo/core/camera/camera_test_support.h"

namespace tolvo::cameras {
namespace {

using namespace tolvo::cameras::testing;

TEST(CameraDatabaseThreadedTest, ReadersOnSeveralThreadsShareOneManager) {
  become_subreaper();
  LogCapture log;
  const CameraDatabase manager("a");
  const std::vector<std::pair<std::string, std::string>> images = {
      {"Apple.jpg", "iPhone 7"}, {"Canon.jpg", "Canon EOS DIGITAL REBEL"}, {"Nikon.jpg", "E775"}, {"Sony.jpg", "DSC-F828"}};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread asks for the images in its own rotation.
      std::vector<std::string> paths;
      for (size_t i = 0; i < images.size(); ++i) paths.push_back((fixture_images() / images[(i + t) % images.size()].first).string());
      auto sequence = manager.get_meta_from_image(paths);
      size_t i = 0;
      while (auto entry = sequence.next()) {
        if (entry->index == i && entry->metadata.camera_model() == images[(i + t) % images.size()].second) ++right;
        ++i;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 16);
  EXPECT_TRUE(log.matching("ERROR").empty());
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace tolvo::cameras
