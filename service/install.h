#pragma once
// The -i and -u routines: the service's unit file written and enabled, or stopped, disabled and removed.
// Messages go to standard output as the operator runs them by hand.
void InstallService();
void UninstallService();
