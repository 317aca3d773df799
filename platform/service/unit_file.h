#pragma once
// Unit files of the service manager: where they live and how one is written and removed.
#include <string>

// The unit folder: $KV_SYSTEMD_UNIT_DIR when set (tests point it at a folder of their own), otherwise
// /etc/systemd/system.
std::string UnitFolder();

// Checks that `folder` is a folder this process can write to. Returns 0 or an errno value.
int OpenUnitFolder(const std::string& folder);

// Writes `folder`/`name`.service for a notify-type service running `exePath` in the foreground, started
// at boot. Fails with EEXIST when the unit exists, EINVAL when the path cannot be written into a unit
// file safely. Returns 0 or an errno value.
int CreateUnitFile(const std::string& folder, const std::string& name, const std::string& exePath);

// Whether `folder`/`name`.service exists.
bool UnitFileExists(const std::string& folder, const std::string& name);

// Removes `folder`/`name`.service. Returns 0 or an errno value.
int DeleteUnitFile(const std::string& folder, const std::string& name);

// Full path of the running executable (readlink of /proc/self/exe); empty on failure, with errno set.
std::string ExecutablePath();
