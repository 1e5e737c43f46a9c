// Test helper: a fresh image store on the test's own io_context beside an in-memory registry,
// with the proxy variables cleared so that loopback requests go straight to it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/mini_registry.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image::testing {

class StoreWithRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    store = vorn::testing::run_until_done(io, ImageStore::open(dir.path() / "images"));
  }

  std::string ref(const std::string& rest) const { return registry.host() + "/" + rest; }

  // Files the image's documents and blobs and records it under `key` for freebsd/amd64.
  void file_image(const std::string& key, const FixtureImage& image) {
    put_image_files(*store, image);
    RepositoryEntry entry{std::nullopt, image.manifest_digest(),
                          Platform::make("freebsd", "amd64")};
    vorn::testing::run_until_done(io, store->record_repository(key, std::move(entry)));
  }

  boost::asio::io_context io;
  ScratchDir dir;
  MiniRegistry registry;
  std::shared_ptr<ImageStore> store;
};

}  // namespace vorn::image::testing
