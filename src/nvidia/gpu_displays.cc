// A connector's `status` is the kernel's last known state; only a write to
// it, or a read of its modes, makes the driver probe the port.
#include "nvidia/gpu_displays.h"

#include "nvidia/kernel_files.h"

std::vector<DrmConnector> read_drm_connectors(const NvidiaGpu& gpu) {
  std::vector<DrmConnector> connectors;
  for (const std::string& card : gpu.drm_nodes) {
    if (!card.starts_with("card")) continue;
    const std::string card_dir = gpu.directory + "/drm/" + card;
    const std::string prefix = card + "-";
    for (const std::string& entry : list_directory(card_dir)) {
      if (!entry.starts_with(prefix) || entry.size() == prefix.size()) continue;
      const std::optional<std::string> status =
          read_kernel_value(std::string(card_dir).append("/").append(entry).append("/status"));
      if (status) connectors.push_back(DrmConnector{entry.substr(prefix.size()), *status});
    }
  }
  return connectors;
}

std::vector<std::string> connected_displays(const std::vector<DrmConnector>& connectors) {
  std::vector<std::string> names;
  for (const DrmConnector& connector : connectors)
    if (connector.status == "connected") names.push_back(connector.name);
  return names;
}
