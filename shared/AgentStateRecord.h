#pragma once

#include <cstdint>
#include <string>

// The agent-state record that the cloud client sends to the cloud service. The cloud client
// owns it and serialises it; the runtime foundation fills the daemon's own part of it.
// Members are named after the JSON keys they are written under.
struct AgentStateRecord {
    std::string ID;
    std::string IP;
    std::string MAC;
    // Network members that the agent-state JSON does not carry.
    std::string ipWithPrefix;  // dotted IPv4 address, '/', prefix length
    int32_t defaultGateway = 0;
    std::string ipv6Address;

    struct GroupInfo {
        int32_t ID = 0;
        std::wstring Name;
        int32_t ParentID = 0;
        std::wstring ParentName;
    };

    struct ProtectionStateInfo {
        bool SystemGuard = false;
        bool NetworkGuard = false;
        bool DeviceControl = false;
        bool GameMode = false;
        bool SelfProtection = false;
        bool Qandrel = false;
        bool QandrelProtection = false;
        bool TamperProtection = false;
        bool Grivlock = false;
        bool BaitFile = false;
        bool MBR = false;
    };

    // Written under the key "Quorvex".
    struct ProductInfo {
        GroupInfo Group;
        ProtectionStateInfo ProtectionState;
        std::string Version;
        uint64_t DBVersion = 0;
        int64_t InstallDate = 0;
    } Quorvex;

    struct SystemInfo {
        int64_t TimeZone = 0;
        std::string TimeZoneName;
    } System;
};
