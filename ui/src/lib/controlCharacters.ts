// C0 and C1 controls. A path chosen by a server that holds one must never reach a shell as
// typed text: Ctrl-U, a newline or an escape sequence would act as keys.
const CONTROL_CHARACTERS = /[\u0000-\u001f\u007f-\u009f]/;

export const hasControlCharacters = (text: string): boolean => CONTROL_CHARACTERS.test(text);
