// The doctor's readers: every fact it judges, read as the user (or root)
// without sudo and without waking the GPU: sysfs and procfs files the
// kernel answers from what it knows, configuration files, /proc/PID/comm
// and cmdline; never the driver's information file, a PCI config space,
// nvidia-smi or lspci. The only processes are optimus-manager's client for
// its mode and systemctl for the driver's sleep units, where they matter.
#pragma once

#include <optional>
#include <string>

#include "doctor/facts.h"

// The file's text; the reason it cannot be read; nothing when it does not
// exist.
std::optional<FileText> read_text_file(const std::string& path);

DoctorFacts read_doctor_facts();
