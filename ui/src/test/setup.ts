import { configure } from "@testing-library/react";

// Waits for the page to settle are generous for the same reason as the test time-out.
configure({ asyncUtilTimeout: 10000 });

export {};
