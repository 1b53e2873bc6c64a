// An explain request that arrives before the tab's AI panel exists waits here until the panel
// mounts and takes it, so none is lost.

export interface ExplainRequest {
  tabId: string;
  selectedText: string;
}

const waiting = new Map<string, ExplainRequest>();

export function holdExplainRequest(request: ExplainRequest): void {
  waiting.set(request.tabId, request);
}

export function takeExplainRequest(tabId: string): ExplainRequest | undefined {
  const request = waiting.get(tabId);
  waiting.delete(tabId);
  return request;
}
