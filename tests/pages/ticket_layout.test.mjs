// Layout of kitchen tickets and bills by the ticket page, in Chromium.
import { describe } from "node:test";
import { chromiumTicketPage } from "./chromium_ticket.mjs";
import { layoutSuite } from "./ticket_cases.mjs";

describe("ticket layout in Chromium", () => {
  const page = chromiumTicketPage();
  layoutSuite(page.engine);
  page.policyTest();
});
