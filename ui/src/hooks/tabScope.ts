import { createContext, useContext } from "react";

/** The terminal tab whose views render inside (none outside every tab's views). */
export const TabScope = createContext<string | null>(null);

export const useTabScope = (): string | null => useContext(TabScope);
