/*
 * Builds the tray's status lines from an address, a port or a channel state, keeping nothing
 * between calls.
 */
#include "menu_texts.h"

namespace orvi::tray {

std::string RunningLine(const host::Address& address) {
  return "Orvi 运行中 · " + address.host + ":" + std::to_string(address.port);
}

std::string PortFailedLine(int port) {
  return "Orvi 未运行 · 端口 " + std::to_string(port) + " 启动失败";
}

std::string StoreFailedLine() {
  return "Orvi 未运行 · 无法打开 SQLite";
}

std::string ChannelStatusLine(const ChannelsState& state) {
  // Tested first: with Running false, a ConnectedCount of 2 is not shown.
  if (!state.Running) return "通道桥：未启动（点击下方重启）";
  if (state.ConnectedCount > 0) {
    return "通道桥：运行中 · " + std::to_string(state.ConnectedCount) + " 个通道在线";
  }
  return "通道桥：运行中 · 等待扫码绑定";
}

}  // namespace orvi::tray
