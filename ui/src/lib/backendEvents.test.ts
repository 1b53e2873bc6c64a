import { describe, expect, it } from "vitest";
import {
  aiChunkEvent,
  aiDoneEvent,
  aiErrorEvent,
  sftpDownloadProgressEvent,
  sftpUploadProgressEvent,
  sshCloseEvent,
  sshDataEvent,
  sshErrorEvent,
} from "./backendEvents";

describe("back-end event names", () => {
  it.each([
    [sshDataEvent, "ssh-data-T-1"],
    [sshErrorEvent, "ssh-error-T-1"],
    [sshCloseEvent, "ssh-close-T-1"],
    [aiChunkEvent, "ai-chunk-T-1"],
    [aiDoneEvent, "ai-done-T-1"],
    [aiErrorEvent, "ai-error-T-1"],
    [sftpUploadProgressEvent, "sftp-upload-progress-T-1"],
    [sftpDownloadProgressEvent, "sftp-download-progress-T-1"],
  ])("names the tab's event %# exactly as the back end emits it", (name, expected) => {
    expect(name("T-1")).toBe(expected);
  });
});
