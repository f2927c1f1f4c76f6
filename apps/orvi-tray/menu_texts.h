#pragma once

#include <string>

#include "channels_state.h"
#include "host/service_host.h"

namespace orvi::tray {

// The texts of the tray and its menu, in the order the menu shows them.
inline constexpr char kTitle[] = "Orvi · 本地私密个人智能助理";
inline constexpr char kAddressHover[] = "当前本地服务地址";
inline constexpr char kChecking[] = "多通道中心：检测中...";
inline constexpr char kChannelsHover[] = "本地原生多通道连接状态";

// "Orvi 运行中 · <host>:<port>".
std::string RunningLine(const host::Address& address);
// The first item when nothing serves: the port could not be listened on, or
// the database could not be opened.
std::string PortFailedLine(int port);
std::string StoreFailedLine();

// The second item: the channel hub not running, running with channels online,
// or running and waiting for a channel to be bound.
std::string ChannelStatusLine(const ChannelsState& state);

}  // namespace orvi::tray
