// The cloud manager sits above the service core (its commands scan, kill processes and power
// the machine off), so the daemon program hands its thread switch in before the service body
// starts. Without it no cloud thread runs.
#pragma once

struct CloudManagerHooks {
  void (*setCloudThreadsRunning)(bool running) = nullptr;
};

void setCloudManagerHooks(const CloudManagerHooks& hooks);
const CloudManagerHooks& cloudManagerHooks();
