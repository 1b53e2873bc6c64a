// The code editor, loaded only when a file is first opened so start-up does not carry it.
// Its workers are built as files of their own and served from the page's origin: the page's
// policy allows no blob: or remote scripts.
import { useEffect, useRef } from "react";
import * as monaco from "monaco-editor";
import EditorWorker from "monaco-editor/esm/vs/editor/editor.worker?worker";
import CssWorker from "monaco-editor/esm/vs/language/css/css.worker?worker";
import HtmlWorker from "monaco-editor/esm/vs/language/html/html.worker?worker";
import JsonWorker from "monaco-editor/esm/vs/language/json/json.worker?worker";
import TsWorker from "monaco-editor/esm/vs/language/typescript/ts.worker?worker";

type WorkerConstructor = new (options?: { name?: string }) => Worker;

export function workerFor(label: string): WorkerConstructor {
  if (label === "json") return JsonWorker;
  if (label === "css" || label === "scss" || label === "less") return CssWorker;
  if (label === "html" || label === "handlebars" || label === "razor") return HtmlWorker;
  if (label === "typescript" || label === "javascript") return TsWorker;
  return EditorWorker;
}

self.MonacoEnvironment = {
  getWorker(_workerId: string, label: string) {
    const Constructor = workerFor(label);
    return new Constructor({ name: label });
  },
};

// The dialog names the light theme "light"; Monaco's own name for it is "vs".
const monacoTheme = (theme: string) => (theme === "light" ? "vs" : theme);

export interface MonacoEditorProps {
  value: string;
  language: string;
  theme: string;
  onChange: (value: string) => void;
}

export default function MonacoEditor({ value, language, theme, onChange }: MonacoEditorProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const editorRef = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    const editor = monaco.editor.create(hostRef.current!, {
      value,
      language,
      theme: monacoTheme(theme),
      minimap: { enabled: false },
      fontSize: 14,
      wordWrap: "on",
      scrollBeyondLastLine: false,
      padding: { top: 8 },
      automaticLayout: true,
    });
    editorRef.current = editor;
    const sub = editor.onDidChangeModelContent(() => onChangeRef.current(editor.getValue()));
    editor.focus();
    return () => {
      sub.dispose();
      const model = editor.getModel();
      editor.dispose();
      model?.dispose();
      editorRef.current = null;
    };
    // Created once; the effects below follow later changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const editor = editorRef.current;
    if (editor && editor.getValue() !== value) editor.setValue(value);
  }, [value]);

  useEffect(() => {
    const model = editorRef.current?.getModel();
    if (model) monaco.editor.setModelLanguage(model, language);
  }, [language]);

  useEffect(() => {
    monaco.editor.setTheme(monacoTheme(theme));
  }, [theme]);

  return <div ref={hostRef} className="file-editor-monaco" />;
}
