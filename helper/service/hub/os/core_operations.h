#pragma once

#include <memory>
#include <string>

#include "os/core_slot.h"
#include "pure/log_store.h"
#include "pure/operations.h"

namespace orvalink::hub {

// The operations over the real core program: verification, CoreSlot and LogStore.
class CoreOperations final : public Operations {
 public:
  explicit CoreOperations(std::string expected_digest, std::shared_ptr<LogStore> log = std::make_shared<LogStore>());

  std::string Ping() override;
  using Operations::Start;
  std::string Start(std::string_view path, std::string_view arg, const StillWanted& still_wanted) override;
  std::string Stop() override;
  SharedText Logs() override;

 private:
  const std::string expected_digest_;
  std::shared_ptr<LogStore> log_;
  CoreSlot slot_;
};

}  // namespace orvalink::hub
