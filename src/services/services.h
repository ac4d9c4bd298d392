// systemd units: what `systemctl status` says of them, and four actions with
// root rights that say why when they fail.
#pragma once

#include <string>
#include <string_view>

// A unit is active unless its status text says "inactive".
bool is_unit_active(std::string_view unit);
// A unit is enabled when its status text says "enabled;".
bool is_unit_enabled(std::string_view unit);

// What `systemctl status UNIT` answered, read as the two queries read it.
struct UnitStatus {
  enum class Answer { Known, NotInstalled, None };
  Answer answer = Answer::None;  // NotInstalled: exit 4; None: no text and not exit 4
  bool active = false;           // not "inactive": a failed unit counts
  bool running = false;          // "Active: active": started and not failed
  bool enabled = false;
  std::string failure;  // why there was no answer
};
UnitStatus query_unit(std::string_view unit);

// How an action on a unit ended. Stopping or disabling a unit that systemd
// does not know gives NotInstalled, which counts as done: there is nothing to
// stop. Every other failure has been reported as "Cannot VERB UNIT: LINE".
enum class UnitOutcome { Done, NotInstalled, Failed, Refused };

// Done or NotInstalled.
bool succeeded(UnitOutcome outcome);

UnitOutcome enable_unit(std::string_view unit);
UnitOutcome disable_unit(std::string_view unit);
// These two ask `systemctl status` first and run nothing, so sudo asks for
// no password, when the step would change nothing: starting an active unit,
// stopping one that is inactive (Done) or not installed (NotInstalled).
UnitOutcome start_unit(std::string_view unit);
// The same from an answer of `systemctl status` already at hand.
UnitOutcome start_unit(std::string_view unit, const UnitStatus& now);
UnitOutcome stop_unit(std::string_view unit);
UnitOutcome stop_unit(std::string_view unit, const UnitStatus& now);
// Whether stop_unit, given that answer, would run the stop: the unit is
// active (a failed unit too) or systemctl gave no answer.
bool stop_would_act(const UnitStatus& now);

// A unit whose text form asks systemd afresh each time it is written.
struct ServiceState {
  std::string unit;
};

// "active"/"inactive" and "(enabled)"/"(disabled)", coloured, 19 columns;
// "not installed" in the colour of inactive, or "unknown".
std::string to_text(const ServiceState& state);
// The same from an answer already at hand.
std::string to_text(const ServiceState& state, const UnitStatus& status);

// What the status text of a unit says, for the two queries.
bool status_says_active(std::string_view status_text);
bool status_says_running(std::string_view status_text);
bool status_says_enabled(std::string_view status_text);

// Whether a failed action's line says systemd does not know the unit.
bool says_unit_unknown(std::string_view line, std::string_view unit);
