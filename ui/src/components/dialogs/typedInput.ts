import { createContext, useContext, useEffect, useState } from "react";

/** How a part of a dialog says whether it holds typed input. */
export type TypedReport = (part: object, typed: boolean) => void;
/** The dialog the parts below report to. */
export const TypedParts = createContext<TypedReport | null>(null);

/** A part of a dialog (a section, a tab) says it holds typed input that closing would throw away. */
export function useTypedInput(typed: boolean): void {
  const report = useContext(TypedParts);
  const [part] = useState(() => ({}));
  useEffect(() => {
    report?.(part, typed);
    return () => report?.(part, false);
  }, [report, part, typed]);
}
