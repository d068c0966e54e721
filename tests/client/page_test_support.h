#pragma once

#include <json/value.h>

#include <QApplication>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/pages/page_dialog.h"
#include "device_link/json_wire.h"
#include "tests/support/fake_page_host.h"
#include "tests/support/message_box_recorder.h"
#include "tests/support/wait.h"
#include "tools/headset_sim/headset_simulator.h"

namespace lumo::test {

// A page of the given kind connected to a simulated headset on a free port.
template <typename Page>
class PageFixture {
  public:
    explicit PageFixture(sim::HeadsetState state = sim::HeadsetState::Typical())
        : headset(std::move(state)) {
        // Installed once, so the script's lock is only ever taken inside the simulator's:
        // scripting a reply never takes the two in the other order.
        headset.SetReplyScript([scripts = scripts_](const Json::Value& request)
                                   -> std::optional<std::vector<std::string>> {
            std::lock_guard scriptLock(scripts->mutex);
            const auto found =
                scripts->blocks.find({request.get("id", 0).asInt(), request.get("cmd", 0).asInt()});
            if (found == scripts->blocks.end()) return std::nullopt;
            return found->second;
        });
        headset.Start();
        host.settings.port = headset.Port();
        host.settings.receiveTimeout = std::chrono::seconds(2);
        host.connected = true;
        page = std::make_unique<Page>(host, nullptr);
    }

    // ("id", "cmd") of every request the headset received, in order.
    std::vector<std::pair<int, int>> RequestIds() const {
        std::vector<std::pair<int, int>> ids;
        for (const Json::Value& request : Requests()) {
            ids.emplace_back(request.get("id", 0).asInt(), request.get("cmd", 0).asInt());
        }
        return ids;
    }
    std::vector<Json::Value> Requests() const {
        std::vector<Json::Value> parsed;
        for (const std::string& wire : headset.Requests()) {
            Json::Value request;
            const device_link::JsonFrame frame = device_link::FindJsonValue(wire);
            if (frame.state == device_link::JsonFrame::State::Complete) {
                device_link::ParseJson(wire.substr(0, frame.end), request);
            }
            parsed.push_back(request);
        }
        return parsed;
    }
    // Waits until the page's workers have ended and their window calls have been served.
    bool WaitForWorkers() const {
        return WaitUntil([&] { return page->RunningWorkers() == 0; });
    }
    // Scripts the raw reply blocks for requests with this "id" and "cmd"; other requests
    // get the simulated service's own answers.
    void Script(int id, int cmd, std::vector<std::string> blocks) {
        std::lock_guard lock(scripts_->mutex);
        scripts_->blocks[{id, cmd}] = std::move(blocks);
    }

  private:
    struct Scripts {
        std::mutex mutex;
        std::map<std::pair<int, int>, std::vector<std::string>> blocks;
    };
    std::shared_ptr<Scripts> scripts_ = std::make_shared<Scripts>();

  public:
    sim::HeadsetSimulator headset;
    FakePageHost host;
    MessageBoxRecorder boxes;
    std::unique_ptr<Page> page;
};

}  // namespace lumo::test
