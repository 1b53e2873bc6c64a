// One thin wrapper per back-end command, named after it (the SFTP ones are in the files feature's
// sftpCommands.ts). A wrapper only fills absent optional arguments with null; failures reject with
// the back end's text, unchanged.
import { invoke } from "../platform";
import type {
  AiConfig,
  AppData,
  CommandCategory,
  CrontabList,
  Folder,
  ImportPreview,
  ImportRequest,
  ImportResult,
  ProcessInfo,
  SavedCommand,
  Session,
  SystemMetrics,
} from "./types";

const opt = <T>(value: T | null | undefined): T | null => (value === undefined ? null : value);

// Vault and session tree

export const get_all_data = () => invoke<AppData>("get_all_data");
export const save_session_cmd = (session: Session, password?: string | null) =>
  invoke<null>("save_session_cmd", { session, password: opt(password) });
export const delete_session_cmd = (id: string) => invoke<null>("delete_session_cmd", { id });
export const save_folder_cmd = (folder: Folder) => invoke<null>("save_folder_cmd", { folder });
export const delete_folder_cmd = (id: string, deleteSessions: boolean) =>
  invoke<null>("delete_folder_cmd", { id, deleteSessions });
export const get_credential_statuses = () => invoke<Record<string, boolean>>("get_credential_statuses");
export const is_store_unlocked = () => invoke<boolean>("is_store_unlocked");
export const check_master_password_exists = () => invoke<boolean>("check_master_password_exists");
export const try_auto_unlock = () => invoke<boolean>("try_auto_unlock");
/** Data files found unreadable and set aside at start; given once, after an unlock. */
export const take_store_notices = () => invoke<string[]>("take_store_notices");
export const setup_master_password = (password: string, hint?: string | null) =>
  invoke<null>("setup_master_password", { password, hint: opt(hint) });
export const unlock_store = (password: string) => invoke<boolean>("unlock_store", { password });
export const remember_password_cmd = (password: string) => invoke<null>("remember_password_cmd", { password });
export const force_reset_master_password_cmd = () => invoke<null>("force_reset_master_password_cmd");
export const get_password_hint_cmd = () => invoke<string | null>("get_password_hint_cmd");
export const set_password_hint_cmd = (hint: string | null) =>
  invoke<null>("set_password_hint_cmd", { hint: opt(hint) });
export const change_master_password_cmd = (oldPassword: string, newPassword: string, hint?: string | null) =>
  invoke<null>("change_master_password_cmd", { oldPassword, newPassword, hint: opt(hint) });
export const export_native_cmd = (exportPassword: string) => invoke<string>("export_native_cmd", { exportPassword });
/** Sessions and folders added, sessions skipped as already stored, passwords carried over, and
 * password sessions that came without theirs. */
export const import_native_cmd = (content: string, importPassword: string) =>
  invoke<[number, number, number, number, number]>("import_native_cmd", { content, importPassword });
export const save_command_cmd = (command: SavedCommand) => invoke<null>("save_command_cmd", { command });
export const delete_command_cmd = (id: string) => invoke<null>("delete_command_cmd", { id });
export const save_category_cmd = (category: CommandCategory) => invoke<null>("save_category_cmd", { category });
export const delete_category_cmd = (id: string) => invoke<null>("delete_category_cmd", { id });

// SSH terminal

export const connect_ssh = (
  sessionId: string,
  tabId: string,
  passwordOverride?: string | null,
  cols?: number,
  rows?: number,
) =>
  invoke<null>("connect_ssh", {
    sessionId,
    tabId,
    passwordOverride: opt(passwordOverride),
    cols: cols ?? 80,
    rows: rows ?? 24,
  });
/** `data` is the base64 of the UTF-8 bytes to type. */
export const ssh_write = (tabId: string, data: string) => invoke<null>("ssh_write", { tabId, data });
export const ssh_resize = (tabId: string, cols: number, rows: number) =>
  invoke<null>("ssh_resize", { tabId, cols, rows });
export const disconnect_ssh = (tabId: string) => invoke<null>("disconnect_ssh", { tabId });
/** Why a connect could not use the key file at `path`, or null when it is a readable file. */
export const check_key_file = (path: string) => invoke<string | null>("check_key_file", { path });
export const respond_host_key = (host: string, port: number, accepted: boolean, fingerprint?: string | null) =>
  invoke<null>("respond_host_key", { host, port, accepted, fingerprint: opt(fingerprint) });

// Remote system tools

export const monitor_collect = (tabId: string) => invoke<SystemMetrics>("monitor_collect", { tabId });
export const process_list = (tabId: string) => invoke<ProcessInfo[]>("process_list", { tabId });
export const process_kill = (tabId: string, pid: number, signal: string) =>
  invoke<string>("process_kill", { tabId, pid, signal });
export const crontab_list = (tabId: string) => invoke<CrontabList>("crontab_list", { tabId });
/** With `expected` (the crontab as loaded), the back end installs only over that text; null installs regardless. */
export const crontab_save = (tabId: string, content: string, expected: string | null = null) =>
  invoke<null>("crontab_save", { tabId, content, expected });

// Import from other programs

export const import_preview = (path: string, format?: string | null) =>
  invoke<ImportPreview>("import_preview", { path, format: opt(format) });
export const import_execute = (request: ImportRequest) => invoke<ImportResult>("import_execute", { request });

// AI assistant

export const ai_chat = (tabId: string, prompt: string, terminalContext?: string | null) =>
  invoke<null>("ai_chat", { tabId, prompt, terminalContext: opt(terminalContext) });
export const ai_abort_stream = (tabId: string) => invoke<null>("ai_abort_stream", { tabId });
export const ai_clear = (tabId: string) => invoke<null>("ai_clear", { tabId });
export const ai_set_config = (config: AiConfig) => invoke<null>("ai_set_config", { config });
/** Whether the vault holds a key for the provider. */
export const ai_key_stored = (provider: string) => invoke<boolean>("ai_key_stored", { provider });
/** With no key typed, `storedFor` names the provider whose stored key is tested, as it would be used. */
export const ai_test_connection = (baseUrl: string, apiKey: string | null, model: string, storedFor?: string | null) =>
  invoke<string>("ai_test_connection", { baseUrl, apiKey: opt(apiKey), model, provider: opt(storedFor) });
