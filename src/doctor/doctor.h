// `kelpo doctor`: why the NVIDIA GPU never sleeps, or a system sleep will
// fail, by setting, and how to fix it.
#pragma once

// Reads, judges and prints; 0 when nothing keeps the GPU awake and a system
// sleep is ready, 1 when a finding says otherwise or there is no NVIDIA GPU.
int run_doctor();
