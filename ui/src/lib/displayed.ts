/** Whether an element is on screen as far as the page's own hiding goes (hidden tabs, panels). */
export const isDisplayed = (el: Element | null): boolean => el !== null && el.isConnected && !el.closest("[hidden]");
