// The assistant's provider presets and the rule for which key, if any, goes with a request.

export interface AiProviderPreset {
  label: string;
  group: "Cloud" | "Local";
  baseUrl: string;
  model: string;
  contextTokens: number;
  needsKey: boolean;
  keyPlaceholder: string;
}

export const AI_PROVIDERS: Readonly<Record<string, AiProviderPreset>> = {
  openai: {
    label: "OpenAI",
    group: "Cloud",
    baseUrl: "https://api.openai.com/v1",
    model: "gpt-4o",
    contextTokens: 128_000,
    needsKey: true,
    keyPlaceholder: "sk-...",
  },
  anthropic: {
    label: "Anthropic",
    group: "Cloud",
    baseUrl: "https://api.anthropic.com/v1",
    model: "claude-sonnet-4-20250514",
    contextTokens: 200_000,
    needsKey: true,
    keyPlaceholder: "sk-ant-...",
  },
  openrouter: {
    label: "OpenRouter",
    group: "Cloud",
    baseUrl: "https://openrouter.ai/api/v1",
    model: "openai/gpt-4o",
    contextTokens: 128_000,
    needsKey: true,
    keyPlaceholder: "sk-or-...",
  },
  groq: {
    label: "Groq",
    group: "Cloud",
    baseUrl: "https://api.groq.com/openai/v1",
    model: "llama-3.3-70b-versatile",
    contextTokens: 128_000,
    needsKey: true,
    keyPlaceholder: "gsk_...",
  },
  ollamacloud: {
    label: "Ollama Cloud",
    group: "Cloud",
    baseUrl: "https://ollama.com/v1",
    model: "gpt-oss:120b",
    contextTokens: 128_000,
    needsKey: true,
    keyPlaceholder: "Your Ollama Cloud API key",
  },
  ollama: {
    label: "Ollama",
    group: "Local",
    baseUrl: "http://localhost:11434/v1",
    model: "gemma4:e4b",
    contextTokens: 32_000,
    needsKey: false,
    keyPlaceholder: "API key",
  },
  lmstudio: {
    label: "LM Studio",
    group: "Local",
    baseUrl: "http://localhost:1234/v1",
    model: "local-model",
    contextTokens: 32_000,
    needsKey: false,
    keyPlaceholder: "API key",
  },
  custom: {
    label: "Custom URL",
    group: "Local",
    baseUrl: "",
    model: "",
    contextTokens: 32_000,
    needsKey: false,
    keyPlaceholder: "API key",
  },
};

export const providerNeedsKey = (provider: string): boolean =>
  Object.hasOwn(AI_PROVIDERS, provider) && AI_PROVIDERS[provider].needsKey;

/** Most gateways behind a custom address want a key too; there it is optional. */
export const providerTakesKey = (provider: string): boolean => providerNeedsKey(provider) || provider === "custom";

/**
 * The key to send: a typed key only to a provider that takes one. The field is emptied when the
 * provider changes, so a cloud key never goes as a bearer token to a local endpoint.
 */
export const keyToSend = (provider: string, typedKey: string): string | null =>
  providerTakesKey(provider) && typedKey !== "" ? typedKey : null;
