import type { ComponentType } from "react";
import type { IconName } from "../ui";
import { AboutPage } from "../pages/AboutPage";
import { AudioPage } from "../pages/AudioPage";
import { GeneralPage } from "../pages/GeneralPage";
import { ModelsPage } from "../pages/ModelsPage";
import { OverlayPage } from "../pages/OverlayPage";
import { PermissionsPage } from "../pages/PermissionsPage";
import { TranscribePage } from "../pages/TranscribePage";
import { TranslatePage } from "../pages/TranslatePage";

export type PageId =
  | "transcribe"
  | "audio"
  | "permissions"
  | "translate"
  | "overlay"
  | "general"
  | "models"
  | "about";

/** What the layout hands every page; only the audio page uses it. */
export interface PageProps {
  onOpenPermissions: () => void;
}

export interface PageEntry {
  id: PageId;
  label: string;
  icon: IconName;
  Page: ComponentType<PageProps>;
}

/** The sidebar's entries, in order. */
export const PAGES: readonly PageEntry[] = [
  { id: "transcribe", label: "转写", icon: "waveform", Page: TranscribePage },
  { id: "audio", label: "音频", icon: "speaker", Page: AudioPage },
  { id: "permissions", label: "权限", icon: "shield", Page: PermissionsPage },
  { id: "translate", label: "翻译", icon: "translate", Page: TranslatePage },
  { id: "overlay", label: "悬浮窗", icon: "overlay", Page: OverlayPage },
  { id: "general", label: "通用", icon: "settings", Page: GeneralPage },
  { id: "models", label: "模型", icon: "chip", Page: ModelsPage },
  { id: "about", label: "关于", icon: "info", Page: AboutPage },
];
