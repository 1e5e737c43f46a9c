#include "vorn-agent/store_seams.hpp"

namespace vorn::agent {

namespace {

class StoreLayerSeam final : public LayerSeam {
 public:
  explicit StoreLayerSeam(std::shared_ptr<const storage::LayerStore> store)
      : store_(std::move(store)) {}
  boost::asio::awaitable<storage::ChainId> apply_image(
      std::vector<storage::LayerSource> layers) const override {
    co_return co_await store_->apply_image(std::move(layers));
  }

 private:
  std::shared_ptr<const storage::LayerStore> store_;
};

class StoreContainerFsSeam final : public ContainerFsSeam {
 public:
  StoreContainerFsSeam(std::shared_ptr<const storage::ContainerFsStore> store,
                       std::string layers_root)
      : store_(std::move(store)), layers_root_(std::move(layers_root)) {}
  boost::asio::awaitable<std::filesystem::path> create(std::string task_id,
                                                       storage::ChainId top) const override {
    std::string mountpoint = co_await store_->create(std::move(task_id), layers_root_, top.hex());
    co_return std::filesystem::path(std::move(mountpoint));
  }
  boost::asio::awaitable<void> destroy(std::string task_id) const override {
    co_await store_->destroy(std::move(task_id));
  }

 private:
  std::shared_ptr<const storage::ContainerFsStore> store_;
  std::string layers_root_;
};

}  // namespace

std::shared_ptr<const LayerSeam> layer_seam(std::shared_ptr<const storage::LayerStore> store) {
  return std::make_shared<StoreLayerSeam>(std::move(store));
}

std::shared_ptr<const ContainerFsSeam> container_fs_seam(
    std::shared_ptr<const storage::ContainerFsStore> store, std::string layers_root) {
  return std::make_shared<StoreContainerFsSeam>(std::move(store), std::move(layers_root));
}

}  // namespace vorn::agent
