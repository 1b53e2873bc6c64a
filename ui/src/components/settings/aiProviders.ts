// The assistant's provider presets and the rule for which key, if any, goes with a request.
import { ai_set_config } from "../../lib/commands";
import type { AiConfig } from "../../lib/types";
import { useSettingsStore, type Settings } from "../../stores/settingsStore";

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

/** The assistant's part of the settings: what "Save AI Config" stores and sends. */
export type AiFields = Pick<
  Settings,
  "ai_provider" | "ai_base_url" | "ai_model" | "ai_max_context_tokens" | "ai_temperature"
>;

export const aiFieldsOf = (s: Settings): AiFields => ({
  ai_provider: s.ai_provider,
  ai_base_url: s.ai_base_url,
  ai_model: s.ai_model,
  ai_max_context_tokens: s.ai_max_context_tokens,
  ai_temperature: s.ai_temperature,
});

export const aiConfigOf = (f: AiFields, apiKey: string | null): AiConfig => ({
  provider: f.ai_provider,
  base_url: f.ai_base_url,
  api_key: apiKey,
  model: f.ai_model,
  max_context_tokens: f.ai_max_context_tokens,
  temperature: f.ai_temperature,
});

/**
 * The back end keeps the assistant's configuration in memory only: after an unlock the saved
 * one goes again, its key read from the vault, so a configured assistant answers after a restart.
 */
export async function restoreAiConfig(): Promise<void> {
  const settings = useSettingsStore.getState().settings;
  if (!settings.ai_enabled) return;
  try {
    await ai_set_config(aiConfigOf(aiFieldsOf(settings), null));
  } catch (e) {
    // The panel then says the assistant is not configured, as before any save.
    console.warn("The saved AI configuration was not taken:", e);
  }
}
