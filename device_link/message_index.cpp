/*
 * Looks up request kinds by id and cmd together, since 1025 has two kinds, and starts request
 * objects that callers then extend.
 */
#include "device_link/message_index.h"

namespace lumo::device_link {

const RequestKind* FindRequestKind(int id, int cmd) {
    for (const RequestKind& kind : kAllRequestKinds) {
        if (kind.id == id && kind.cmd == cmd) return &kind;
    }
    return nullptr;
}

Json::Value MakeRequest(const RequestKind& kind) {
    Json::Value request(Json::objectValue);
    request["id"] = kind.id;
    request["cmd"] = kind.cmd;
    return request;
}

}  // namespace lumo::device_link
