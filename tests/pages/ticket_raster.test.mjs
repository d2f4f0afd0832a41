// ESC/POS raster of the ticket on show, in Chromium, checked against an independent encoder.
import { describe } from "node:test";
import { chromiumTicketPage } from "./chromium_ticket.mjs";
import { rasterSuite } from "./ticket_cases.mjs";

describe("ticket raster in Chromium", () => {
  const page = chromiumTicketPage();
  rasterSuite(page.engine);
  page.policyTest();
});
