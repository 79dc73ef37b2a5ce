#pragma once
// Test helpers of the service: a service manager in a temporary work folder, with the current
// folder put back afterwards (the service manager changes it).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tolvo/core/service/service_manager.h"
#include "tolvo/core/store/store_test_support.h"

namespace tolvo::core::testing {

class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    service.reset();
    std::filesystem::current_path(_cwd);
  }

  std::string work_dir() const { return dir.file("work"); }
  std::string db_path() const { return work_dir() + "/tolvo_database.db"; }
  ServiceConfig config(const std::string& work, const std::string& product = "drone") const {
    return ServiceConfig(Json{{"work_dir", work}, {"product", product}});
  }
  ServiceManager& make_service(ServiceSettings settings = ServiceSettings{}) {
    settings.port = 0;
    settings.engine.port = 0;
    service = std::make_unique<ServiceManager>(config(work_dir()), settings);
    return *service;
  }

  static bool debug_logger() {
    create_logger("tolvo_service_test", "", false, DEBUG);
    return true;
  }

  std::filesystem::path _cwd = std::filesystem::current_path();
  bool _logger = debug_logger();
  TempDir dir;
  LogCapture log;
  std::unique_ptr<ServiceManager> service;
};

}  // namespace tolvo::core::testing
