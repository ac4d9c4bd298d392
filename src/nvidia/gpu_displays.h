// The displays the NVIDIA GPU drives: its DRM card's connectors and their
// status files, which tell the last known state and probe nothing, so that
// reading them leaves the GPU asleep.
#pragma once

#include <string>
#include <vector>

#include "nvidia/nvidia_gpu.h"

// One connector of a DRM card: "HDMI-A-1" and its status ("connected",
// "disconnected", "unknown").
struct DrmConnector {
  std::string name;
  std::string status;
  bool operator==(const DrmConnector&) const = default;
};

// The connectors of the GPU's cards: DIRECTORY/drm/cardN/cardN-NAME/status,
// the devices /sys/class/drm/cardN-NAME link to; never their edid or modes.
std::vector<DrmConnector> read_drm_connectors(const NvidiaGpu& gpu);

// The names of those connected, in order.
std::vector<std::string> connected_displays(const std::vector<DrmConnector>& connectors);
