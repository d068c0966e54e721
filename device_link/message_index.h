#pragma once

#include <json/value.h>

#include <cstddef>

namespace lumo::device_link {

// One kind of request to the headset's control service: its "id", its "cmd" and how many
// bytes one reply block may take.
struct RequestKind {
    int id;
    int cmd;
    size_t capacity;
};

inline constexpr size_t kSmallReplyCapacity = 50;
inline constexpr size_t kInfoReplyCapacity = 1024;
inline constexpr size_t kLargeReplyCapacity = 204800;

// The block of a scan that carries the list uses this "id" rather than the request's.
inline constexpr int kScanListReplyId = 9997;

inline constexpr RequestKind kReadVolume{1025, 0, kLargeReplyCapacity};
inline constexpr RequestKind kSetVolume{1025, 1, kSmallReplyCapacity};
inline constexpr RequestKind kReadClock{1026, 2, kLargeReplyCapacity};
inline constexpr RequestKind kSetClock{1027, 3, kLargeReplyCapacity};
inline constexpr RequestKind kSystemInfo{1028, 4, kInfoReplyCapacity};
inline constexpr RequestKind kReadLanguage{1029, 5, kLargeReplyCapacity};
inline constexpr RequestKind kWifiOn{1034, 10, kSmallReplyCapacity};
inline constexpr RequestKind kWifiOff{1035, 11, kSmallReplyCapacity};
inline constexpr RequestKind kScanList{1036, 12, kLargeReplyCapacity};
inline constexpr RequestKind kJoinNetwork{1037, 13, kSmallReplyCapacity};
inline constexpr RequestKind kForgetNetwork{1038, 14, kSmallReplyCapacity};
inline constexpr RequestKind kWifiState{1039, 15, kSmallReplyCapacity};

inline constexpr RequestKind kAllRequestKinds[] = {
    kReadVolume, kSetVolume, kReadClock, kSetClock,    kSystemInfo,    kReadLanguage,
    kWifiOn,     kWifiOff,   kScanList,  kJoinNetwork, kForgetNetwork, kWifiState};

// The kind with this "id" and "cmd", or null.
const RequestKind* FindRequestKind(int id, int cmd);

// A request object holding only "id" and "cmd"; callers add the kind's further members.
Json::Value MakeRequest(const RequestKind& kind);

}  // namespace lumo::device_link
