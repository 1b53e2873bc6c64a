import type { Folder, Session } from "../../lib/types";

export const CSV_HEADER = "name,host,port,username,auth_type,key_path,folder";

function field(value: string): string {
  // Quotes, commas and line feeds are quoted; a carriage return alone is left as it is (the import
  // splits lines at it too, but refuses a name that holds a control character anyway).
  return /[",\n]/.test(value) ? `"${value.replace(/"/g, '""')}"` : value;
}

/** One line per session in the given order, with the name of its own folder (not the path). */
export function sessionsToCsv(sessions: Session[], folders: Folder[]): string {
  const folderName = new Map(folders.map((f) => [f.id, f.name]));
  const lines = [CSV_HEADER];
  for (const s of sessions) {
    const isKey = s.auth_method.type === "PrivateKey";
    lines.push(
      [
        s.name,
        s.host,
        String(s.port),
        s.username,
        isKey ? "key" : "password",
        s.auth_method.type === "PrivateKey" ? s.auth_method.path : "",
        s.folder_id ? (folderName.get(s.folder_id) ?? "") : "",
      ]
        .map(field)
        .join(","),
    );
  }
  return lines.join("\n");
}
