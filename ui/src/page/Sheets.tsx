// The dialogs of the settings area over the player page: settings,
// licences and the problem report, each opened through the interface store.
import { UiStore, close_settings } from '../page_state/ui_store';
import { SettingsDialog } from '../settings/SettingsDialog';
import '../settings/general';
import '../settings/general_more';
import '../settings/playback_panel';
import '../settings/mpv_panels';
import '../keys_editor/KeysEditor';
import { ReportDialog } from '../report/ReportDialog';
import '../report/section';
import { LicencesDialog } from '../about/About';
import '../catalog/settings_section';
import '../settings/TorrentSettingsPanel';

type SheetName = 'licenses' | 'report';

const sheets = { licenses: LicencesDialog, report: ReportDialog };

export function open_sheet(name: SheetName): void {
  UiStore[name].value = true;
}

export function SettingsSheets() {
  const u = UiStore;
  return (
    <>
      {u.settings.value ? (
        <SettingsDialog
          initialTab={u.settingsTab.value}
          onclose={close_settings}
          onLicenses={() => open_sheet('licenses')}
          onReport={() => open_sheet('report')}
        />
      ) : null}
      {(['licenses', 'report'] as const).map((name) => {
        const Sheet = sheets[name];
        return u[name].value ? <Sheet key={name} onclose={() => (u[name].value = false)} /> : null;
      })}
    </>
  );
}
