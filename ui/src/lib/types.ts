// Records as the back end sends them (snake_case fields).

export type AuthMethod = { type: "Password" } | { type: "PrivateKey"; path: string };

export interface Session {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  auth_method: AuthMethod;
  folder_id: string | null;
  sort_order: number;
}

export interface Folder {
  id: string;
  name: string;
  parent_id: string | null;
  color: string;
  sort_order: number;
}

export interface SavedCommand {
  id: string;
  command: string;
  description: string;
  session_id: string | null;
  category: string | null;
  sort_order: number;
}

export interface CommandCategory {
  id: string;
  name: string;
  sort_order: number;
}

export interface AppData {
  sessions: Session[];
  folders: Folder[];
  saved_commands: SavedCommand[];
  command_categories?: CommandCategory[];
}

export interface HostKeyPrompt {
  host: string;
  port: number;
  key_type: string;
  fingerprint: string;
  status: "new" | "changed";
  old_fingerprint: string | null;
  old_key_type: string | null;
}

export interface SftpEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  modified: string | null;
  permissions: string | null;
}

export interface TransferProgress {
  tab_id: string;
  session_id: string;
  transfer_id: string;
  direction: "upload" | "download";
  file_name: string;
  bytes_sent: number;
  total_bytes: number;
  status: "progress" | "done" | "error" | "cancelled";
  phase?: "preparing" | "transferring" | "complete";
  skipped_paths?: string[];
}

/** What `sftp_copy` answers: the links and special files a folder copy left out. */
export interface CopyResult {
  skipped_paths: string[];
}

export interface ProcessInfo {
  pid: number;
  user: string;
  cpu_percent: number | null;
  mem_percent: number | null;
  vsz_kb: number;
  rss_kb: number;
  stat: string;
  started: string;
  time: string;
  command: string;
}

export interface DiskPartition {
  filesystem: string;
  mount_point: string;
  total_gb: number | null;
  used_gb: number | null;
  used_percent: number | null;
}

export interface SystemMetrics {
  cpu_percent: number | null;
  memory_used_mb: number;
  memory_total_mb: number;
  memory_percent: number | null;
  disk_partitions: DiskPartition[];
  load_average: (number | null)[];
  uptime_seconds: number;
  process_count: number;
  hostname: string;
  kernel: string;
}

export interface CronEntry {
  enabled: boolean;
  raw_line: string;
  schedule: string;
  command: string;
  description: string;
  is_comment: boolean;
}

export interface CrontabList {
  entries: CronEntry[];
  raw_text: string;
}

export interface ImportCandidate {
  temp_id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  auth_type: "key" | "password";
  key_path: string | null;
  folder_path: string[];
  source_format: string;
  is_duplicate: boolean;
  selected: boolean;
}

export interface ImportRequest {
  candidates: ImportCandidate[];
}

export interface ImportPreview {
  candidates: ImportCandidate[];
  format: string;
  warnings: string[];
  source_file: string;
  /** Sessions of the file that are not among the candidates (the reader stopped, or the list was full). */
  left_out: number;
}

export interface ImportResult {
  imported: number;
  folders_created: number;
  skipped: number;
  errors: string[];
}

export interface AiConfig {
  provider: string;
  base_url: string;
  api_key: string | null;
  model: string;
  max_context_tokens: number;
  temperature: number;
}
