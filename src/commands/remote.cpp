/*
 * Exposes a tab's remote tools as commands: processes, system metrics and the crontab. Each
 * command first requires an unlocked vault, then calls the remote module through the app's SSH
 * handle. The write overloads serialize each remote type as compact JSON, and a nested type is
 * written by calling its own overload. `answer` passes an error through unchanged or serializes
 * the value. All five commands share the kTabTools order key on the remote lane.
 */
#include "commands/app.hpp"
#include "commands/tables.hpp"
#include "core/json_text.hpp"
#include "remote/crontab.hpp"
#include "remote/monitor.hpp"
#include "remote/process.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace {

using remote::CronEntry;
using remote::CrontabList;
using remote::DiskPartition;
using remote::ProcessInfo;
using remote::SystemMetrics;

// Members are written in this order. The two percentages are 32-bit floats, the sizes and pid are
// unsigned integers, and the rest are strings.
void write(JsonTextWriter& w, const ProcessInfo& p) {
    w.begin_object();
    w.unsigned_member("pid", p.pid);
    w.string_member("user", p.user);
    w.float32_member("cpu_percent", p.cpu_percent);
    w.float32_member("mem_percent", p.mem_percent);
    w.unsigned_member("vsz_kb", p.vsz_kb);
    w.unsigned_member("rss_kb", p.rss_kb);
    w.string_member("stat", p.stat);
    w.string_member("started", p.started);
    w.string_member("time", p.time);
    w.string_member("command", p.command);
    w.end_object();
}

void write(JsonTextWriter& w, const DiskPartition& d) {
    w.begin_object();
    w.string_member("filesystem", d.filesystem);
    w.string_member("mount_point", d.mount_point);
    w.float32_member("total_gb", d.total_gb);
    w.float32_member("used_gb", d.used_gb);
    w.float32_member("used_percent", d.used_percent);
    w.end_object();
}

void write(JsonTextWriter& w, const SystemMetrics& m) {
    w.begin_object();
    w.float32_member("cpu_percent", m.cpu_percent);
    w.unsigned_member("memory_used_mb", m.memory_used_mb);
    w.unsigned_member("memory_total_mb", m.memory_total_mb);
    w.float32_member("memory_percent", m.memory_percent);
    // Each partition becomes a nested object through the DiskPartition overload; no partitions
    // give [].
    w.key("disk_partitions");
    w.begin_array();
    for (const auto& d : m.disk_partitions) write(w, d);
    w.end_array();
    // The load averages are bare floats in an array, with as many as the vector holds.
    w.key("load_average");
    w.begin_array();
    for (float f : m.load_average) w.float32(f);
    w.end_array();
    w.unsigned_member("uptime_seconds", m.uptime_seconds);
    w.unsigned_member("process_count", m.process_count);
    w.string_member("hostname", m.hostname);
    w.string_member("kernel", m.kernel);
    w.end_object();
}

// The two flags are written with key() plus boolean() because they are JSON booleans, not strings.
void write(JsonTextWriter& w, const CronEntry& e) {
    w.begin_object();
    w.key("enabled");
    w.boolean(e.enabled);
    w.string_member("raw_line", e.raw_line);
    w.string_member("schedule", e.schedule);
    w.string_member("command", e.command);
    w.string_member("description", e.description);
    w.key("is_comment");
    w.boolean(e.is_comment);
    w.end_object();
}

void write(JsonTextWriter& w, const CrontabList& list) {
    w.begin_object();
    w.key("entries");
    w.begin_array();
    for (const auto& e : list.entries) write(w, e);
    w.end_array();
    w.string_member("raw_text", list.raw_text);
    w.end_object();
}

// Serves any single record type: overload resolution on `write` picks the writer, and take() hands
// back the finished text.
template <class T>
std::string to_json(const T& value) {
    JsonTextWriter w(false);
    write(w, value);
    return w.take();
}

// A process list arrives as a bare vector, so this non-template overload wraps the rows in an
// array. It is preferred over the template for this exact type. An empty list gives [].
std::string to_json(const std::vector<ProcessInfo>& rows) {
    JsonTextWriter w(false);
    w.begin_array();
    for (const auto& p : rows) write(w, p);
    w.end_array();
    return w.take();
}

// Turns a remote call's Result into the command's answer: an error passes through, and a value
// goes through the to_json that matches T.
template <class T>
Result<std::string> answer(const Result<T>& r) {
    if (!r) return err(r.error());
    return to_json(*r);
}

Result<std::string> process_list_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    // A locked vault ends the command with the check's own error before any SSH work starts.
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    return answer(remote::process_list(*c.app.ssh, tab_id));
}

Result<std::string> process_kill_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto pid = c.args.u32("pid");
    auto signal = c.args.text("signal");
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    auto r = remote::process_kill(*c.app.ssh, tab_id, signal, pid);
    if (!r) return err(r.error());
    // The kill's result is answered as a JSON string through json_text rather than through
    // `answer`.
    return json_text(*r);
}

Result<std::string> monitor_collect_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    return answer(remote::monitor_collect(*c.app.ssh, tab_id));
}

Result<std::string> crontab_list_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    return answer(remote::crontab_list(*c.app.ssh, tab_id));
}

Result<std::string> crontab_save_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto content = c.args.text("content");
    // The crontab as loaded; absent or null: installed without a check.
    auto expected = c.args.opt_text("expected");
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    // On success the answer is null, not the saved crontab; a caller that wants the new text must
    // list again.
    auto r = remote::crontab_save(*c.app.ssh, tab_id, std::move(content), expected);
    if (!r) return err(r.error());
    return json_null();
}

// A tab's tools run one at a time under its connection's lock; queued here in the same order,
// the ones waiting for their turn hold no worker.
constexpr OrderKey kTabTools{"tabId", "tool"};

// Every tool shares kTabTools on the remote lane, so a kill queued behind a monitor_collect for
// the same tab waits for it.
const CommandDef kRemoteCommands[] = {
    {"process_list", &process_list_cmd, kTabTools, Lane::Remote},
    {"process_kill", &process_kill_cmd, kTabTools, Lane::Remote},
    {"monitor_collect", &monitor_collect_cmd, kTabTools, Lane::Remote},
    {"crontab_list", &crontab_list_cmd, kTabTools, Lane::Remote},
    {"crontab_save", &crontab_save_cmd, kTabTools, Lane::Remote},
};

}  // namespace

std::span<const CommandDef> remote_commands() { return kRemoteCommands; }

}  // namespace kd
