// The command: the readers, the checks and the report, in that order.
#include "doctor/doctor.h"

#include "console/console.h"
#include "doctor/read_facts.h"
#include "doctor/report.h"

int run_doctor() {
  const DoctorFacts facts = read_doctor_facts();
  if (!facts.gpu_found) {
    print_error(
        "No NVIDIA GPU found: neither bbswitch nor an NVIDIA display controller in "
        "/sys/bus/pci/devices");
    return 1;
  }
  const Report report = doctor_report(facts);
  write_stdout(report.text);
  return report.exit_status;
}
